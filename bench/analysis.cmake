velmora_bench(analysis DEPS velmora_stacking)
