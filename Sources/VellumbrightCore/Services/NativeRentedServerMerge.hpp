#pragma once
// Keeps the render configuration in step with the GPU servers rented on Vast:
// `NativeRenderConfiguration::mergeVast(ready, present, rentals)`, declared with the
// configuration and defined here.
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "VellumbrightCore/Vast/VastRental.hpp"
