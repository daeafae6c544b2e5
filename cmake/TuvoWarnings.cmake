# tuvo_warnings(<target>): the project's warning set, errors when TUVO_WERROR is on.
function(tuvo_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wshadow -Wconversion -Wold-style-cast -Wnon-virtual-dtor -Wpedantic)
    if(TUVO_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
