cv_fuzz_target(fuzz_entryformat cvdb cvos)
