# Every .cpp under src/ belongs to the library; each folder is a layer.
file(GLOB_RECURSE PENDRA_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
