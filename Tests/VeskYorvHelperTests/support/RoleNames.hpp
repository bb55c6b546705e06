#pragma once

#include "YorvRoles.hpp"

// The roles by the short names the runtime tests' tables use.
inline constexpr auto pg = yorv::YorvRole::postgres;
inline constexpr auto in = yorv::YorvRole::ingest;
inline constexpr auto web = yorv::YorvRole::web;
inline constexpr auto dv = yorv::YorvRole::derive;
