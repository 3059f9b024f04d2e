#pragma once
// Sources in a folder that is no layer.
