cv_fuzz_target(fuzz_keyphrase cvdb cvos)
