// Boost.JSON's sources, compiled into this translation unit alone (the library is used
// header-only), for reading saved runs (run_records.h).
#include <boost/json/src.hpp>
