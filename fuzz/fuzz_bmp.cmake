cv_fuzz_target(fuzz_bmp cvgdi)
