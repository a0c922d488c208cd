# Delivering the libraries: `cmake --install` puts the shared libraries (with
# their version and soname), the public headers, a CMake package with
# imported targets (find_package(CorvaneEngine), Corvane::cvdb ...) and
# pkg-config files (cvkernel, cvos, cvdb) under the prefix.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CV_PACKAGE CorvaneEngine)
# Headers keep the tree's own paths ("os/cverror.h", "db/database/db.h")
# below one directory of their own, so that they name nothing else's.
set(CV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/corvane)
set(CV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/${CV_PACKAGE})

set(CV_LIBRARIES cvkernel cvos)
if(TARGET cvdb)
  list(APPEND CV_LIBRARIES cvdb)
endif()
if(TARGET cvsetupkit)
  list(APPEND CV_LIBRARIES cvsetupkit)
endif()
# Drawing, windows and the custom controls (CVOCW, loaded by name at run time).
foreach(lib cvgdi cvuser cvocw cvprint cvreport cvui cvoxlate)
  if(TARGET ${lib})
    list(APPEND CV_LIBRARIES ${lib})
  endif()
endforeach()

# Outside the system's own library directories the installed files find each
# other relative to where they lie, so that any prefix works.
list(FIND CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" cv_system_libdir)
file(RELATIVE_PATH cv_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

foreach(lib ${CV_LIBRARIES})
  set_target_properties(${lib} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  # The headers are C++20: a program using them is compiled as C++20 too.
  target_compile_features(${lib} PUBLIC cxx_std_20)
  if(cv_system_libdir EQUAL -1)
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()
if(cv_system_libdir EQUAL -1)
  set_target_properties(cvhost PROPERTIES INSTALL_RPATH "$ORIGIN/${cv_bin_to_lib}")
endif()

install(TARGETS ${CV_LIBRARIES} EXPORT ${CV_PACKAGE}Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CV_INSTALL_INCLUDEDIR})
install(TARGETS cvhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The installer launcher, and the names it is started under (one per mode of
# the setup toolkit) as links beside it to the one file.
if(TARGET cvsetup)
  if(cv_system_libdir EQUAL -1)
    set_target_properties(cvsetup PROPERTIES INSTALL_RPATH "$ORIGIN/${cv_bin_to_lib}")
  endif()
  install(TARGETS cvsetup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  get_target_property(cv_setup_names cvsetup CV_MODE_NAMES)
  set(cv_install_bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(cv_install_bindir "${CMAKE_INSTALL_BINDIR}")
  endif()
  foreach(name ${cv_setup_names})
    install(CODE "set(cv_link \"\$ENV{DESTDIR}${cv_install_bindir}/${name}\")
      message(STATUS \"Installing: \${cv_link}\")
      file(CREATE_LINK cvsetup \"\${cv_link}\" SYMBOLIC)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${cv_link}\")")
  endforeach()
endif()

foreach(dir os platform/kernel db)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir})
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/ DESTINATION ${CV_INSTALL_INCLUDEDIR}/${dir}
      FILES_MATCHING PATTERN "*.h")
  endif()
endforeach()
if(TARGET cvsetupkit)
  install(FILES ${CMAKE_SOURCE_DIR}/platform/setup/setupkit.h DESTINATION ${CV_INSTALL_INCLUDEDIR}/platform/setup)
endif()

foreach(dir platform/gdi platform/user controls platform/print report ui translator)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir})
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/ DESTINATION ${CV_INSTALL_INCLUDEDIR}/${dir}
      FILES_MATCHING PATTERN "*.h" PATTERN "*impl.h" EXCLUDE)
  endif()
endforeach()

install(EXPORT ${CV_PACKAGE}Targets NAMESPACE Corvane:: DESTINATION ${CV_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/${CV_PACKAGE}Config.cmake.in
  ${CMAKE_BINARY_DIR}/${CV_PACKAGE}Config.cmake
  INSTALL_DESTINATION ${CV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/${CV_PACKAGE}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/${CV_PACKAGE}Config.cmake
              ${CMAKE_BINARY_DIR}/${CV_PACKAGE}ConfigVersion.cmake
  DESTINATION ${CV_INSTALL_CMAKEDIR})

# pkg-config: one file per library, each requiring the one it stands on.
set(CV_PC_cvkernel_DESC "Corvane Organizer platform layer (files, locks, clock, alerts)")
set(CV_PC_cvkernel_REQUIRES "")
set(CV_PC_cvkernel_PRIVATE "")
set(CV_PC_cvos_DESC "Corvane Organizer operating-system services (CVOS)")
set(CV_PC_cvos_REQUIRES "cvkernel = ${PROJECT_VERSION}")
set(CV_PC_cvos_PRIVATE "")
set(CV_PC_cvdb_DESC "Corvane Organizer database engine (CVDB)")
set(CV_PC_cvdb_REQUIRES "cvos = ${PROJECT_VERSION}, cvkernel = ${PROJECT_VERSION}")
set(CV_PC_cvdb_PRIVATE "")
set(CV_PC_cvsetupkit_DESC "Corvane Organizer stand-in for the setup toolkit (MAININSTALL)")
set(CV_PC_cvsetupkit_REQUIRES "")
set(CV_PC_cvsetupkit_PRIVATE "")
set(CV_PC_cvgdi_DESC "Corvane Organizer drawing layer (device contexts, fonts, PNG output)")
set(CV_PC_cvgdi_REQUIRES "")
set(CV_PC_cvgdi_PRIVATE "")
set(CV_PC_cvuser_DESC "Corvane Organizer window layer (windows, messages, dialogs, scripted input)")
set(CV_PC_cvuser_REQUIRES "cvgdi = ${PROJECT_VERSION}, cvkernel = ${PROJECT_VERSION}")
set(CV_PC_cvuser_PRIVATE "")
set(CV_PC_cvocw_DESC "Corvane Organizer custom controls (CVOCW)")
set(CV_PC_cvocw_REQUIRES "cvuser = ${PROJECT_VERSION}, cvgdi = ${PROJECT_VERSION}, cvkernel = ${PROJECT_VERSION}")
set(CV_PC_cvocw_PRIVATE "")
set(CV_PC_cvprint_DESC "Corvane Organizer virtual printers (documents as PDF files)")
set(CV_PC_cvprint_REQUIRES "cvgdi = ${PROJECT_VERSION}")
set(CV_PC_cvprint_PRIVATE "")
set(CV_PC_cvreport_DESC "Corvane Organizer reporting and printing (CVREPORT)")
set(CV_PC_cvreport_REQUIRES "cvprint = ${PROJECT_VERSION}, cvui = ${PROJECT_VERSION}, cvdb = ${PROJECT_VERSION}, cvuser = ${PROJECT_VERSION}, cvgdi = ${PROJECT_VERSION}, cvos = ${PROJECT_VERSION}, cvkernel = ${PROJECT_VERSION}")
set(CV_PC_cvreport_PRIVATE "")
set(CV_PC_cvui_DESC "Corvane Organizer interface components (CVUI)")
set(CV_PC_cvui_REQUIRES "cvdb = ${PROJECT_VERSION}, cvos = ${PROJECT_VERSION}, cvuser = ${PROJECT_VERSION}, cvgdi = ${PROJECT_VERSION}, cvkernel = ${PROJECT_VERSION}")
set(CV_PC_cvui_PRIVATE "")
set(CV_PC_cvoxlate_DESC "Corvane Organizer version 1 database translator (cvoxlate)")
set(CV_PC_cvoxlate_REQUIRES "cvui = ${PROJECT_VERSION}, cvdb = ${PROJECT_VERSION}, cvos = ${PROJECT_VERSION}, cvkernel = ${PROJECT_VERSION}")
set(CV_PC_cvoxlate_PRIVATE "")
foreach(l ${CMAKE_DL_LIBS})
  string(APPEND CV_PC_cvdb_PRIVATE " -l${l}")
endforeach()
# The headers are C++20, and outside the system's library directories a
# program linked through pkg-config finds the libraries by their run path.
set(CV_PC_RPATH "")
if(cv_system_libdir EQUAL -1)
  set(CV_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
file(RELATIVE_PATH CV_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" CV_PC_TO_PREFIX "${CV_PC_TO_PREFIX}")
foreach(lib ${CV_LIBRARIES})
  set(CV_PC_NAME ${lib})
  set(CV_PC_DESC ${CV_PC_${lib}_DESC})
  set(CV_PC_REQUIRES ${CV_PC_${lib}_REQUIRES})
  set(CV_PC_LIBS_PRIVATE ${CV_PC_${lib}_PRIVATE})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${lib}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
