if(TARGET cvoxlate)
  cv_fuzz_target(fuzz_oldxlate cvoxlate cvdb cvos)
endif()
