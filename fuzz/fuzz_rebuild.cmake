cv_fuzz_target(fuzz_rebuild cvdb cvos)
