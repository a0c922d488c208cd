cv_fuzz_target(fuzz_pagemap cvdb cvos)
