// SPDX-License-Identifier: MIT
// The floor: the cost of starting and reaping any process at all.
int main() { return 0; }
