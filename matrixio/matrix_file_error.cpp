/*
 * Composes the error message from cause, path and reason, and keeps the three parts separately as
 * well.
 */
#include <string>
#include <utility>

#include "matrixio/matrixio.hpp"

namespace dislocorr {
namespace {

const char* lead_of(matrix_file_error::cause what_failed) {
    switch (what_failed) {
        case matrix_file_error::cause::cannot_open:
            return "unable to open ";
        case matrix_file_error::cause::cannot_read:
            return "unable to read ";
        case matrix_file_error::cause::cannot_write:
            return "unable to write ";
    }
    // Reached only for a value outside the named causes.
    return "unable to use ";
}

}  // namespace

// The base is initialised first, so the message is built before path is moved from.
matrix_file_error::matrix_file_error(cause what_failed, std::string path, std::string reason)
    : std::runtime_error(lead_of(what_failed) + path + ": " + reason),
      what_failed_(what_failed),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

}  // namespace dislocorr
