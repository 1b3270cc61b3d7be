#pragma once
// A store's named constants, as the Graph constructor takes them
// (Constant::make is in graph/register.cpp).

#include <string>
#include <vector>

#include "quorvex/patterns/type_schema.hpp"

namespace quorvex {

// A named constant: a term of every type its schema fits.
struct Constant {
  std::string name;  // as written; constant names pass no name rule
  TypeSchema type_schema;
  std::vector<std::string> type_parameters;  // the schema's capture names, in order

  static Constant make(std::string name, TypeSchema type_schema);
};

}  // namespace quorvex
