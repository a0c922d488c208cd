cv_fuzz_target(fuzz_uibmp cvui cvdb cvos cvuser cvgdi cvkernel)
