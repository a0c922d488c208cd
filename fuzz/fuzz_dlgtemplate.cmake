cv_fuzz_target(fuzz_dlgtemplate cvuser cvgdi cvkernel)
