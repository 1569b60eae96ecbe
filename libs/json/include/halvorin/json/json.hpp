#pragma once
// Everything of the JSON library.
#include <halvorin/json/codec.hpp>
#include <halvorin/json/errors.hpp>
#include <halvorin/json/node.hpp>
#include <halvorin/json/out.hpp>
#include <halvorin/json/value.hpp>
