"""A first look at quorvex: build a constant with a type schema."""

import quorvex

compose = quorvex.Constant("compose", "(a: *) -> (b: *)")
print("module classes:", ", ".join(quorvex.__all__))
print("constant:", compose.name, compose)

try:
    quorvex.Constant("broken", "(a")
except ValueError as error:
    print("a malformed schema is refused:")
    print(error)
