# Build settings shared by every target: the warning set, sanitizers and the
# helper that turns one folder into one library.

add_library(lw_options INTERFACE)
target_compile_options(lw_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)
if(LW_WERROR)
  target_compile_options(lw_options INTERFACE -Werror)
endif()
if(LW_SANITIZE)
  target_compile_options(lw_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(lw_options INTERFACE -fsanitize=address,undefined)
endif()
if(LW_TSAN)
  if(LW_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer: turn LW_SANITIZE off")
  endif()
  # Boost.Asio's handlers end in std::atomic_thread_fence, which ThreadSanitizer does not model;
  # g++ warns about every such handler. The warning is about that library, not our code. At -O1
  # g++ 12 also reports std::optional members as maybe uninitialized where they are not; the
  # sanitized build (-O0) keeps that check.
  target_compile_options(lw_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan -Wno-maybe-uninitialized)
  target_link_options(lw_options INTERFACE -fsanitize=thread)
endif()
if(LW_FUZZ)
  # Coverage instrumentation in every library, so the fuzzer is guided by the
  # decoders' own branches and not only by the few lines of each target.
  # Undefined behaviour stops the run, so libFuzzer saves the input instead of only printing.
  target_compile_options(lw_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                              -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(lw_options INTERFACE -fsanitize=address,undefined)
endif()
# lld links the sanitized programs (close to a gigabyte each, most of it debug information) in a
# third of the default linker's time, and the test program's link is the last step of every build.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld LW_HAVE_LLD)
if(LW_HAVE_LLD)
  target_link_options(lw_options INTERFACE -fuse-ld=lld)
endif()
target_compile_definitions(lw_options INTERFACE
  LW_VERSION="${PROJECT_VERSION}"
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION)
target_include_directories(lw_options INTERFACE ${PROJECT_SOURCE_DIR})

# lw_folder_library(<target> DEPS <targets...> [ALONE <files...>]): every .cpp of the calling folder
# becomes one static library; dependencies are public so headers may use them. With LW_UNITY the
# files compile sixteen to a unit (they share most headers and templates, which are then generated
# once per unit); a file's anonymous namespace is shared with its unit's neighbours, so names that
# clash fail that build. The builds without it compile each file alone, which catches a file that
# leans on a neighbour's includes. ALONE files compile alone in every build; where they are listed
# says why.
function(lw_folder_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;ALONE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC lw_options ${ARG_DEPS})
    if(LW_UNITY)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
      set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE lw_options ${ARG_DEPS})
  endif()
endfunction()
