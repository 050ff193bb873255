#include "proto/constants.hpp"
