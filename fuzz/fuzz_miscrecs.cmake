cv_fuzz_target(fuzz_miscrecs cvdb cvos)
