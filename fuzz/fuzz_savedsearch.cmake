cv_fuzz_target(fuzz_savedsearch cvdb cvos)
