velmora_bench(landscape DEPS velmora_landscape)
