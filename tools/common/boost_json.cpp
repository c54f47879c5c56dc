// Boost.JSON's sources, compiled into this translation unit alone (the library is used
// header-only), for every target that reads JSON: the host's saved runs and the tests.
#include <boost/json/src.hpp>
