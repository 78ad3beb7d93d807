/*
 * Converts engine, configuration and shape errors to Python exceptions: the converters pass
 * display text to one ValueError maker, and the raising functions throw the result.
 */
#include "rt-python/llm_errors.h"

#include <fmt/format.h>

#include "rt-python/py_support.h"

namespace rt_python {

nb::object message_into_pyerr(std::string_view message) {
  return nb::handle(PyExc_ValueError)(message_text(message));
}

nb::object generator_error_into_pyerr(const generator::GeneratorError& error) {
  return message_into_pyerr(error.display());
}

nb::object hf_config_error_into_pyerr(const generator::HfConfigError& error) {
  return message_into_pyerr(error.display());
}

nb::object shape_error_into_pyerr(const base::NdError& error) {
  fmt::memory_buffer text;
  format_display(fmt::appender(text), error);
  // The fmt buffer is not null-terminated, so the view needs the explicit size.
  return message_into_pyerr(std::string_view(text.data(), text.size()));
}

void raise_generator_error(const generator::GeneratorError& error) {
  raise_exception(generator_error_into_pyerr(error));
}

void raise_argument_error(const char* name, nb::python_error& error) {
  // The bare rethrow needs an exception being handled, so call this only from a catch block;
  // subclasses of TypeError also pass through unchanged.
  if (!error.type().is(PyExc_TypeError)) throw;
  const nb::object cause = exception_of(error);
  const nb::object renamed = nb::handle(PyExc_TypeError)(nb::str(fmt::format("argument '{}': {}", name,
                                                                             nb::str(cause).c_str()).c_str()));
  // PyException_GetCause returns a new reference or null, and PyException_SetCause steals it, so
  // nothing is released here.
  PyException_SetCause(renamed.ptr(), PyException_GetCause(cause.ptr()));
  raise_exception(renamed);
}

}  // namespace rt_python
