velmora_bench(resampling DEPS velmora_stacking)
