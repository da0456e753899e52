// The one translation unit that compiles Asio's own sources (separate compilation keeps the
// other translation units lighter).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
