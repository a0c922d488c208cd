cv_fuzz_target(fuzz_indexwords cvdb cvos)
