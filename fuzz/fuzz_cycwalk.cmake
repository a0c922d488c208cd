cv_fuzz_target(fuzz_cycwalk cvdb cvos)
