# Puts what a Windows program needs at run time beside it after each link, so the build folder runs as
# it is (under Windows or wine) and the installer can take the folder's files:
#   - the Qt DLLs it links;
#   - the platform plugin (platforms/qwindows.dll), without which QApplication aborts;
#   - the image format plugins for the pictures it shows (GIF for the loading animation, JPEG for
#     pictures the shop may name; PNG is inside Qt5Gui) and the native style;
#   - the MinGW runtime DLLs that g++ links dynamically (C++ library, SEH unwinder, POSIX threads);
#   - OpenSSL's two DLLs, which Qt's network module loads by name on the first https request.
include_guard(GLOBAL)

# OpenSSL comes with the toolchain, beside Qt (tools/windows/toolchain.sh).
get_target_property(qt_core_dll Qt5::Core IMPORTED_LOCATION_RELEASE)
get_filename_component(QUILLMERE_WINDOWS_OPENSSL "${qt_core_dll}/../../openssl" ABSOLUTE)
set(QUILLMERE_OPENSSL_DLLS
    "${QUILLMERE_WINDOWS_OPENSSL}/bin/libssl-3-x64.dll" "${QUILLMERE_WINDOWS_OPENSSL}/bin/libcrypto-3-x64.dll")
foreach(dll ${QUILLMERE_OPENSSL_DLLS})
    if(NOT EXISTS "${dll}")
        message(FATAL_ERROR "${dll} is missing: the toolchain predates OpenSSL; run tools/windows/toolchain.sh")
    endif()
endforeach()

# The runtime DLLs are found where the compiler itself finds its libraries.
set(QUILLMERE_MINGW_RUNTIME_DLLS "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    # An unknown name comes back bare.
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
    endif()
    get_filename_component(path "${path}" REALPATH)
    list(APPEND QUILLMERE_MINGW_RUNTIME_DLLS "${path}")
endforeach()
# Kept in the cache: the guard above skips this file in every later folder that includes it.
set(QUILLMERE_MINGW_RUNTIME_DLLS "${QUILLMERE_MINGW_RUNTIME_DLLS}" CACHE INTERNAL "MinGW runtime DLLs")
set(QUILLMERE_WINDOWS_OPENSSL "${QUILLMERE_WINDOWS_OPENSSL}" CACHE INTERNAL "OpenSSL for Windows")
set(QUILLMERE_OPENSSL_DLLS "${QUILLMERE_OPENSSL_DLLS}" CACHE INTERNAL "OpenSSL DLLs")

function(quillmere_copy_windows_runtime target)
    set(folder "$<TARGET_FILE_DIR:${target}>")
    set(dlls)
    foreach(module Core Gui Widgets Network)
        list(APPEND dlls "$<TARGET_FILE:Qt5::${module}>")
    endforeach()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}/platforms ${folder}/imageformats ${folder}/styles
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dlls} ${QUILLMERE_MINGW_RUNTIME_DLLS}
            ${QUILLMERE_OPENSSL_DLLS} ${folder}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different
            "$<TARGET_FILE:Qt5::QWindowsIntegrationPlugin>" ${folder}/platforms
        COMMAND ${CMAKE_COMMAND} -E copy_if_different
            "$<TARGET_FILE:Qt5::QGifPlugin>" "$<TARGET_FILE:Qt5::QJpegPlugin>" ${folder}/imageformats
        COMMAND ${CMAKE_COMMAND} -E copy_if_different
            "$<TARGET_FILE:Qt5::QWindowsVistaStylePlugin>" ${folder}/styles
        COMMENT "Copying the Qt and MinGW runtime beside ${target}"
        VERBATIM)
endfunction()
