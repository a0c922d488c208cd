cv_fuzz_target(fuzz_entryobject cvdb cvos)
