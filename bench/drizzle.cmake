velmora_bench(drizzle DEPS velmora_stacking)
