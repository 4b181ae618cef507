# The compiler's and linker's hardening of every build of the tree: Debian's own set, as
# dpkg-buildflags gives it with every hardening feature on (stack protector, _FORTIFY_SOURCE,
# format checks, read-only relocations bound at start), for the architecture built, plus what that
# dpkg does not give yet: stack clash protection, and on arm64 branch protection (return addresses
# signed, indirect branch targets marked).
#
# Optimisation and debug information stay the build type's: dpkg-buildflags' -g and -O2 are left
# out, as is its file prefix map, which names the folder it was run in.  The sanitizer builds keep
# the stack's protection but not _FORTIFY_SOURCE, whose checked copies would hide an overflow from
# the sanitizer's own checks; a build without optimisation cannot have it either.  HARDENING_FULL
# is ON when the build has all of it (scripts/check-hardening then checks its programs).
#
#   cmake -DENABLE_HARDENING=OFF   to build without any of it

option(ENABLE_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
set(HARDENING_FULL OFF)
if(NOT ENABLE_HARDENING)
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags is missing (apt-get install dpkg-dev), or configure with "
    "-DENABLE_HARDENING=OFF")
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_hardening_arch arm64)
  set(_hardening_branch -mbranch-protection=standard)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_hardening_arch amd64)
  set(_hardening_branch "")
else()
  message(FATAL_ERROR "no hardening known for ${CMAKE_SYSTEM_PROCESSOR}: "
    "configure with -DENABLE_HARDENING=OFF")
endif()

# hardening_flags(VARIABLE NAME): dpkg-buildflags' NAME for the architecture built, as a list.
function(hardening_flags variable name)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      DEB_HOST_ARCH=${_hardening_arch} ${DPKG_BUILDFLAGS} --get ${name}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed (${status})")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^(-g|-O[0-9s]?|-ffile-prefix-map=.*|-fdebug-prefix-map=.*)$")
  set(${variable} ${flags} PARENT_SCOPE)
endfunction()

hardening_flags(_hardening_cflags CFLAGS)
hardening_flags(_hardening_cxxflags CXXFLAGS)
hardening_flags(_hardening_cppflags CPPFLAGS)
hardening_flags(_hardening_ldflags LDFLAGS)

if(ENABLE_ASAN OR ENABLE_TSAN OR ENABLE_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(FILTER _hardening_cppflags EXCLUDE REGEX "^-D_FORTIFY_SOURCE=")
else()
  set(HARDENING_FULL ON)
endif()

foreach(flag IN LISTS _hardening_cflags)
  add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
endforeach()
foreach(flag IN LISTS _hardening_cxxflags)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
# A level a compiler or a package's own flags may already have set is replaced, not redefined.
foreach(flag IN LISTS _hardening_cppflags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE=")
    add_compile_options(-U_FORTIFY_SOURCE)
  endif()
  add_compile_options(${flag})
endforeach()
add_compile_options(-fstack-clash-protection ${_hardening_branch})
add_link_options(${_hardening_ldflags})

message(STATUS "Hardening (${_hardening_arch}): ${_hardening_cxxflags} ${_hardening_cppflags} "
  "-fstack-clash-protection ${_hardening_branch}; linking: ${_hardening_ldflags}")
