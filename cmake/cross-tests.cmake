# What a cross build's tests need to run under qemu-aarch64 (scripts/cross-test). Without
# binfmt_misc no arm64 program starts but through qemu, and the camera the tests bring up in
# process is a tree of programs: the supervisor (simcam), camsim, dbus-daemon, nginx. Those of the
# simulated camera come from a native build instead (SIMCAM_NATIVE_BIN_DIR; the tests' harness
# finds camsim and the others in SIMCAM_BIN_DIR, which scripts/cross-test points there too), so
# the arm64 code of the services and the stand-ins runs in the test process against the native
# simulated camera.
set(SIMCAM_NATIVE_BIN_DIR "${PROJECT_SOURCE_DIR}/build/bin" CACHE PATH
  "The native build's programs, whose simulated camera a cross build's tests bring up")
get_target_property(_simcam_definitions simcam_core COMPILE_DEFINITIONS)
list(FILTER _simcam_definitions EXCLUDE REGEX "^SIMCAM_PROGRAM=")
list(APPEND _simcam_definitions "SIMCAM_PROGRAM=\"${SIMCAM_NATIVE_BIN_DIR}/simcam\"")
set_property(TARGET simcam_core PROPERTY COMPILE_DEFINITIONS "${_simcam_definitions}")
