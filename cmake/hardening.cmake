# The program holds the device's key and starts shells for remote callers, so
# it is built as the distribution builds its daemons, whatever the build type:
# a position-independent executable (its address is random), full RELRO (the
# symbol table of the loader is read-only once the program starts), stack
# canaries, probes that keep a large stack frame from jumping the guard page,
# and branch-target marks. Everything is compiled so, tests included.
add_compile_options(-fPIE -fstack-protector-strong -fstack-clash-protection)
add_link_options(-pie LINKER:-z,relro,-z,now LINKER:-z,noexecstack)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_compile_options(-fcf-protection)
endif()

# telvoro_fortify(<target>...): checked variants of the C library's buffer
# functions. They need an optimised compile, so a Debug build goes without
# (the test code, compiled unoptimised, too). A sanitizer build goes without
# as well: AddressSanitizer checks those calls itself, through its own
# versions of the functions, and the two kinds of check are not made to be
# stacked.
function(telvoro_fortify)
  if(TELVORO_SANITIZE)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    # Undefined first: a compiler that defines a level of its own would
    # otherwise warn of the redefinition in every file.
    target_compile_options(${target} PRIVATE
      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
  endforeach()
endfunction()

# The C library's start file, linked into every program: the test of the
# program's branch-protection note asks it whether the system can give one.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=Scrt1.o
  OUTPUT_VARIABLE TELVORO_START_FILE OUTPUT_STRIP_TRAILING_WHITESPACE)
