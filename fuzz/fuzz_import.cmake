cv_fuzz_target(fuzz_import cvdb cvos)
