cv_fuzz_target(fuzz_entrystore cvdb cvos)
