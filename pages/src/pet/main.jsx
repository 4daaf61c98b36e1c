import { createRoot } from 'react-dom/client';
import { PetPage } from './PetPage.jsx';
import { watchStats } from './stats.js';
import { initUpdater } from './updater.js';
import './main.css';

watchStats();
initUpdater();
window.addEventListener('contextmenu', (event) => event.preventDefault());
createRoot(document.getElementById('root')).render(<PetPage />);
