cv_fuzz_target(fuzz_holiday cvdb cvos)
