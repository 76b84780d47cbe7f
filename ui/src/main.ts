import { mount } from 'svelte';
import App from './App.svelte';
import { releaseSpentAnimations } from './lib/animations';
import './styles/fonts.css';
import './styles/themes.css';
import './styles/app.css';

releaseSpentAnimations();
mount(App, { target: document.getElementById('app')! });
