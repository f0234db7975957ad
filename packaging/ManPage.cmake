# Turns a manual page written in a small Markdown subset into troff:
#
#   cmake -DSOURCE=prog.1.md -DOUTPUT=prog.1 -DVERSION=1.0 -P ManPage.cmake
#
# The subset, one construct a line:
#   # name(section) -- summary      the title (first line)
#   ## HEADING, ### Subheading      sections
#   a blank line                    ends a paragraph
#   four leading spaces             a verbatim block
#   - item                          a bullet (more lines of it follow unindented)
#   term / ": definition"           a term on its own line, its definition on the next ones
#   `code` and **bold**, *italic*   inline: `code` is bold, as commands and options are
# @VERSION@ stands for the project's version anywhere in the text.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE OR NOT OUTPUT OR NOT VERSION)
    message(FATAL_ERROR "ManPage.cmake needs SOURCE, OUTPUT and VERSION")
endif()

file(READ "${SOURCE}" text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
# CMake lists split at ';' and group at brackets: hide both while the text is a list.
string(REPLACE ";" "<kiv-semicolon>" text "${text}")
string(REPLACE "[" "<kiv-open>" text "${text}")
string(REPLACE "]" "<kiv-close>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

# troff's own characters, then the inline marks. A minus in code is a real minus sign.
function(inline line result)
    string(REPLACE "\\" "\\e" line "${line}")
    set(out "")
    while(line MATCHES "^([^`]*)`([^`]*)`(.*)$")
        set(before "${CMAKE_MATCH_1}")
        set(code "${CMAKE_MATCH_2}")
        set(line "${CMAKE_MATCH_3}")
        string(REPLACE "-" "\\-" code "${code}")
        string(APPEND out "${before}\\fB${code}\\fR")
    endwhile()
    string(APPEND out "${line}")
    string(REGEX REPLACE "\\*\\*([^*]+)\\*\\*" "\\\\fB\\1\\\\fR" out "${out}")
    string(REGEX REPLACE "\\*([^* ][^*]*)\\*" "\\\\fI\\1\\\\fR" out "${out}")
    # A line that starts with a dot or quote would be a request.
    if(out MATCHES "^[.']")
        set(out "\\&${out}")
    endif()
    set(${result} "${out}" PARENT_SCOPE)
endfunction()

list(LENGTH lines count)
set(troff "")
set(mode "") # "", verbatim
set(index 0)
while(index LESS count)
    list(GET lines ${index} line)
    math(EXPR index "${index} + 1")
    set(next "")
    if(index LESS count)
        list(GET lines ${index} next)
    endif()

    if(line MATCHES "^    (.*)$")
        set(content "${CMAKE_MATCH_1}")
        if(NOT mode STREQUAL "verbatim")
            string(APPEND troff ".PP\n.RS 4\n.nf\n")
            set(mode "verbatim")
        endif()
        string(REPLACE "\\" "\\e" content "${content}")
        string(REPLACE "-" "\\-" content "${content}")
        if(content MATCHES "^[.']")
            set(content "\\&${content}")
        endif()
        string(APPEND troff "${content}\n")
        continue()
    endif()
    if(mode STREQUAL "verbatim")
        # A blank line between indented lines stays in the block.
        if(line STREQUAL "" AND next MATCHES "^    ")
            string(APPEND troff "\n")
            continue()
        endif()
        string(APPEND troff ".fi\n.RE\n")
        set(mode "")
    endif()

    if(line MATCHES "^# ([^( ]+)\\(([0-9])\\) -- (.*)$")
        set(name "${CMAKE_MATCH_1}")
        set(section "${CMAKE_MATCH_2}")
        inline("${CMAKE_MATCH_3}" summary)
        string(TOUPPER "${name}" title)
        string(REPLACE "-" "\\-" name "${name}")
        string(APPEND troff ".TH \"${title}\" \"${section}\" \"\" \"kiv ${VERSION}\" \"Kiv pad tools\"\n"
            ".SH NAME\n${name} \\- ${summary}\n")
    elseif(line MATCHES "^## (.*)$")
        string(APPEND troff ".SH \"${CMAKE_MATCH_1}\"\n")
    elseif(line MATCHES "^### (.*)$")
        string(APPEND troff ".SS \"${CMAKE_MATCH_1}\"\n")
    elseif(line STREQUAL "")
        string(APPEND troff ".PP\n")
    elseif(line MATCHES "^- (.*)$")
        inline("${CMAKE_MATCH_1}" item)
        string(APPEND troff ".IP \\(bu 2\n${item}\n")
    elseif(line MATCHES "^: (.*)$")
        inline("${CMAKE_MATCH_1}" definition)
        string(APPEND troff "${definition}\n")
    elseif(next MATCHES "^: ")
        inline("${line}" term)
        string(APPEND troff ".TP\n${term}\n")
    else()
        inline("${line}" plain)
        string(APPEND troff "${plain}\n")
    endif()
endwhile()
if(mode STREQUAL "verbatim")
    string(APPEND troff ".fi\n.RE\n")
endif()

# Paragraph marks that follow a heading or another mark are noise to troff and to lintian.
string(REGEX REPLACE "(\n\\.(SH|SS|TP|IP)[^\n]*\n)\\.PP\n" "\\1" troff "${troff}")
string(REGEX REPLACE "(\n\\.PP\n)(\\.PP\n)+" "\\1" troff "${troff}")
string(REGEX REPLACE "\\.PP\n(\\.(SH|SS|TP|IP))" "\\1" troff "${troff}")
string(REGEX REPLACE "\\.PP\n$" "" troff "${troff}")

string(REPLACE "<kiv-semicolon>" ";" troff "${troff}")
string(REPLACE "<kiv-open>" "[" troff "${troff}")
string(REPLACE "<kiv-close>" "]" troff "${troff}")
file(WRITE "${OUTPUT}.tmp" "${troff}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
