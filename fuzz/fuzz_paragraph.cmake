cv_fuzz_target(fuzz_paragraph cvreport cvprint cvgdi)
