# Every external dependency as one target under vyn::dep::, found once here,
# so that subsystem CMakeLists name what they link and nothing else.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(gflags REQUIRED)
find_package(Vulkan REQUIRED)
find_package(glfw3 REQUIRED)

pkg_check_modules(LIBLO REQUIRED IMPORTED_TARGET liblo)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
pkg_check_modules(LIBUUID REQUIRED IMPORTED_TARGET uuid)

add_library(vyn::dep::fmt ALIAS fmt::fmt)
add_library(vyn::dep::spdlog ALIAS spdlog::spdlog)
add_library(vyn::dep::yaml ALIAS yaml-cpp)
add_library(vyn::dep::gflags ALIAS gflags)
add_library(vyn::dep::vulkan ALIAS Vulkan::Vulkan)
add_library(vyn::dep::glfw ALIAS glfw)
add_library(vyn::dep::lo ALIAS PkgConfig::LIBLO)
add_library(vyn::dep::portaudio ALIAS PkgConfig::PORTAUDIO)
add_library(vyn::dep::jack ALIAS PkgConfig::JACK)
add_library(vyn::dep::av ALIAS PkgConfig::LIBAV)
add_library(vyn::dep::uuid ALIAS PkgConfig::LIBUUID)

# Debian 12's shared libshaderc does not link on its own, and shaderc linked
# with glslang's static libraries crashes at compile time. The combined static
# archive followed by glslang's static libraries, in this order, works.
find_library(SHADERC_COMBINED libshaderc_combined.a REQUIRED)
find_path(SHADERC_INCLUDE_DIR shaderc/shaderc.h REQUIRED)
add_library(vyn_dep_shaderc INTERFACE)
target_include_directories(vyn_dep_shaderc SYSTEM INTERFACE ${SHADERC_INCLUDE_DIR})
target_link_libraries(vyn_dep_shaderc INTERFACE
  ${SHADERC_COMBINED}
  -lglslang -lMachineIndependent -lOSDependent -lGenericCodeGen -lOGLCompiler
  -lSPIRV -lSPIRV-Tools-opt -lSPIRV-Tools -lglslang-default-resource-limits
  Threads::Threads)
add_library(vyn::dep::shaderc ALIAS vyn_dep_shaderc)

if(VYN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VYN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
