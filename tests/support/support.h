// Test support shared by the packages' tests.
#pragma once
