cv_fuzz_target(fuzz_profile cvdb cvos cvkernel)
