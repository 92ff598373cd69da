# Joins text files into one with Windows line ends (Notepad and the
# installer's licence page show them as lines), a blank line between parts.
#   cmake -DOUTPUT=file.txt "-DPARTS=a;b;c" -P RavokDosText.cmake
set(text "")
foreach(part ${PARTS})
    file(READ ${part} content)
    string(REPLACE "\r\n" "\n" content "${content}")
    if(NOT text STREQUAL "")
        string(APPEND text "\n\n")
    endif()
    string(APPEND text "${content}")
endforeach()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
