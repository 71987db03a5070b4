# Cross-build for 64-bit Windows with Debian's MinGW-w64 and the Qt that tools/windows/toolchain.sh
# builds:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The Qt prefix is QUILLMERE_QT_PREFIX (cache variable or environment), else the toolchain script's cache
# folder; a Qt5_DIR given on the command line wins over both.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILLMERE_MINGW_TRIPLET x86_64-w64-mingw32)
# The -posix compilers: Qt was built with them, and std::thread and std::mutex need their thread model.
set(CMAKE_C_COMPILER ${QUILLMERE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLMERE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLMERE_MINGW_TRIPLET}-windres)

if(NOT QUILLMERE_QT_PREFIX)
    if(DEFINED ENV{QUILLMERE_QT_PREFIX})
        set(QUILLMERE_QT_PREFIX "$ENV{QUILLMERE_QT_PREFIX}")
    elseif(DEFINED ENV{QUILLMERE_CACHE})
        set(QUILLMERE_QT_PREFIX "$ENV{QUILLMERE_CACHE}/qt5-mingw-5.15.8")
    else()
        set(QUILLMERE_QT_PREFIX "$ENV{HOME}/.cache/quillmere/qt5-mingw-5.15.8")
    endif()
endif()
set(QUILLMERE_QT_PREFIX "${QUILLMERE_QT_PREFIX}" CACHE PATH "Qt for Windows built by tools/windows/toolchain.sh")
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMERE_QT_PREFIX)

# Libraries, headers and packages come from the MinGW sysroot and the Qt prefix only, never from the
# build machine; programs (moc, uic, rcc from the Qt prefix are host programs) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMERE_MINGW_TRIPLET} ${QUILLMERE_QT_PREFIX})
list(APPEND CMAKE_PREFIX_PATH ${QUILLMERE_QT_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
