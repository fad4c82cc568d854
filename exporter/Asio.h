#pragma once

// Boost.Asio (with its OpenSSL streams) and Beast as the exporter includes
// them. Boost 1.74's awaitable.hpp uses std::exchange without including
// <utility>, which C++20's headers no longer pull in for it.

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace talvex::exporter {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

}  // namespace talvex::exporter
