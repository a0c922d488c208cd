cv_fuzz_target(fuzz_recmgr cvdb cvos)
