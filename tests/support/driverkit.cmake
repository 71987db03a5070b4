# The start-up the preloaded driver libraries share (driverkit.h), built once for the tests, the
# benchmarks and whichever of them comes first. Position-independent: it goes into shared objects.
include_guard(GLOBAL)
add_library(quillmere_driverkit STATIC ${CMAKE_CURRENT_LIST_DIR}/driverkit.cpp ${CMAKE_CURRENT_LIST_DIR}/driverkit.h)
set_target_properties(quillmere_driverkit PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(quillmere_driverkit PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quillmere_driverkit PUBLIC Qt5::Widgets)
