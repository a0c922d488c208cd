cv_fuzz_target(fuzz_render cvreport cvprint cvgdi)
