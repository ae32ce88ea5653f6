# Compiles the files of one folder together, a few at a time, as one file.
# Most of the build's time goes into instantiating and emitting the same
# json and standard-library templates in every file that uses them; a batch
# pays for them once. Batches never cross a folder, so a file added to one
# folder regroups only that folder, and the names a file keeps to itself
# (an unnamed namespace, `static`) need to differ only from those of the
# files beside it.
option(TELVORO_UNITY "Compile the files of a folder in batches" ON)
set(TELVORO_UNITY_BATCH 8 CACHE STRING "Most files compiled together in one batch")
# Test files repeat the most between them (GoogleTest's and json's templates,
# at no optimisation): larger batches of them pay for those fewer times.
set(TELVORO_TEST_UNITY_BATCH 16 CACHE STRING "Most test files compiled together in one batch")

# telvoro_unity(<target> <sources> [<batch>]): batches the given sources of
# <target>, at most <batch> (TELVORO_UNITY_BATCH unless given) in one.
function(telvoro_unity target sources)
  set(limit ${TELVORO_UNITY_BATCH})
  if(ARGC GREATER 2)
    set(limit ${ARGV2})
  endif()
  if(NOT TELVORO_UNITY OR NOT sources)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A batch includes its files, so GCC would take a type of a file's unnamed
  # namespace that a template uses for one declared in a header, and warn.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  set(folders)
  foreach(source IN LISTS sources)
    get_property(alone SOURCE ${source} PROPERTY SKIP_UNITY_BUILD_INCLUSION)
    if(alone)
      continue()
    endif()
    get_filename_component(folder ${source} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    list(APPEND folders ${folder})
    list(APPEND "files_${key}" ${source})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    set(files ${files_${key}})
    list(LENGTH files count)
    # As many batches as the limit needs, of near equal size.
    math(EXPR batches "(${count} + ${limit} - 1) / ${limit}")
    set(index 0)
    foreach(source IN LISTS files)
      math(EXPR batch "${index} * ${batches} / ${count}")
      file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${folder})
      string(MAKE_C_IDENTIFIER "${name}_${batch}" group)
      set_property(SOURCE ${source} PROPERTY UNITY_GROUP ${group})
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
endfunction()
