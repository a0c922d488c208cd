cv_fuzz_target(fuzz_paperhandling cvreport cvprint cvgdi)
