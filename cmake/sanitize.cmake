# -DTELVORO_SANITIZE=ON builds every target with AddressSanitizer and
# UndefinedBehaviorSanitizer. Undefined behaviour stops the program, so a test
# that meets it fails rather than printing a line nobody reads.
option(TELVORO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TELVORO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
