# The scan's data-parallel pool.
find_package(TBB REQUIRED)
target_link_libraries(ardeno_core PUBLIC TBB::tbb)
