// Asio, Asio's TLS and Beast compiled once for the whole program (separate compilation is
// switched on for every file of this library by its build target).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
